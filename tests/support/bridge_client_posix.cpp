// The tests' own plain NATS client; built only with the bridge.

#include <nats/nats.h>

#include <stdexcept>

#include "bridge/wire.hpp"
#include "support/bridge_support.hpp"

namespace kiv::test {

NatsClient::NatsClient(const std::string& url) {
    natsConnection* connection = nullptr;
    if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK)
        throw std::runtime_error("cannot connect to " + url);
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, connection, nullptr) != NATS_OK) {
        natsConnection_Destroy(connection);
        throw std::runtime_error("no JetStream at " + url);
    }
    connection_ = connection;
    js_ = js;
}

NatsClient::~NatsClient() {
    jsCtx_Destroy(static_cast<jsCtx*>(js_));
    natsConnection_Destroy(static_cast<natsConnection*>(connection_));
}

bool NatsClient::publish(const std::string& subject, const std::string& payload, const std::string& msg_id) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    if (!msg_id.empty()) options.MsgId = msg_id.c_str();
    jsPubAck* ack = nullptr;
    const natsStatus s = js_Publish(&ack, static_cast<jsCtx*>(js_), subject.c_str(), payload.data(),
                                    static_cast<int>(payload.size()), &options, nullptr);
    jsPubAck_Destroy(ack);
    return s == NATS_OK;
}

bool NatsClient::add_consumer(const std::string& durable, const std::string& filter,
                              std::chrono::seconds ack_wait) {
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = durable.c_str();
    config.FilterSubject = filter.c_str();
    config.AckPolicy = js_AckExplicit;
    config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(ack_wait).count();
    config.MaxAckPending = 1024;
    jsConsumerInfo* info = nullptr;
    const natsStatus s = js_AddConsumer(&info, static_cast<jsCtx*>(js_),
                                        std::string(bridge::kStreamName).c_str(), &config, nullptr, nullptr);
    jsConsumerInfo_Destroy(info);
    return s == NATS_OK;
}

bool NatsClient::put_presence(const std::string& key, const std::string& value) {
    kvStore* kv = nullptr;
    if (js_KeyValue(&kv, static_cast<jsCtx*>(js_), std::string(bridge::kPresenceBucket).c_str()) != NATS_OK)
        return false;
    const bool put = kvStore_PutString(nullptr, kv, key.c_str(), value.c_str()) == NATS_OK;
    kvStore_Destroy(kv);
    return put;
}

}  // namespace kiv::test
