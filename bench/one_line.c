/* The floor for a whole process: start, print one line, exit. */
#include <stdio.h>

int main(void) {
    puts("{\"one\":\"line\"}");
    return 0;
}
