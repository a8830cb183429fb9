/* What `kiv send TARGET BODY --from FROM` does for an offline perch, written plainly in C over
   SQLite: the yardstick for kiv's own start-up and library cost (POSIX only). */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

static sqlite3* open_store(const char* file, const char* table_sql) {
    sqlite3* db = NULL;
    if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL) !=
        SQLITE_OK) {
        return NULL;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL);
    sqlite3_exec(db, "PRAGMA busy_timeout = 5000", NULL, NULL, NULL);
    sqlite3_exec(db, table_sql, NULL, NULL, NULL);
    return db;
}

int main(int argc, char** argv) {
    if (argc != 4 || getenv("QVT_HOME") == NULL) return 2;
    const char* target = argv[1];
    const char* body = argv[2];
    const char* from = argv[3];
    char kivery[4096], perch[4096], path[4096];
    if (snprintf(kivery, sizeof kivery, "%s/kivery", getenv("QVT_HOME")) >= (int)sizeof kivery) return 2;
    if (snprintf(perch, sizeof perch, "%s/%s", kivery, target) >= (int)sizeof perch) return 2;
    mkdir(getenv("QVT_HOME"), 0777);
    mkdir(kivery, 0777);
    if (snprintf(path, sizeof path, "%s/ready", perch) >= (int)sizeof path) return 2;
    if (exists(path) || !exists(perch)) return 1;

    if (snprintf(path, sizeof path, "%s/.registry", kivery) >= (int)sizeof path) return 2;
    sqlite3* registry =
        open_store(path,
                   "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                   "pid INTEGER NOT NULL, started TEXT NOT NULL)");
    sqlite3_stmt* stmt = NULL;
    sqlite3_prepare_v2(registry, "SELECT address FROM agents WHERE id = ?1", -1, &stmt, NULL);
    sqlite3_bind_text(stmt, 1, target, -1, SQLITE_STATIC);
    const int registered = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    sqlite3_close(registry);
    if (registered) return 1;

    if (snprintf(path, sizeof path, "%s/spool.db", perch) >= (int)sizeof path) return 2;
    sqlite3* spool =
        open_store(path,
                   "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                   "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
                   "deferred INTEGER NOT NULL DEFAULT 0)");
    sqlite3_exec(spool, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", NULL, NULL,
                 NULL);
    sqlite3_exec(spool, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", NULL, NULL,
                 NULL);
    sqlite3_prepare_v2(spool,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                       "VALUES (?1, ?2, ?3, ?4, 0)",
                       -1, &stmt, NULL);
    sqlite3_bind_text(stmt, 1, from, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, body, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 3, (sqlite3_int64)time(NULL));
    sqlite3_bind_int64(stmt, 4, 0);
    const int stored = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    sqlite3_close(spool);
    if (!stored) return 2;
    if (snprintf(path, sizeof path, "%s/.has-messages", perch) >= (int)sizeof path) return 2;
    FILE* marker = fopen(path, "w");
    if (marker) fclose(marker);
    printf("{\"target\":\"%s\",\"status\":\"queued\",\"queued\":true}\n", target);
    return 0;
}
