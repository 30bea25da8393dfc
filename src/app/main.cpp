// DORV Ruze: the application in its window (src/shell/gui/app_main.h).
#include "core/heap_tuning.h"
#include "shell/gui/app_main.h"

#ifndef RUZE_VERSION
#define RUZE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
    ruze::core::keep_large_blocks_on_heap();
    ruze::shell::run_app(argc, argv, RUZE_VERSION);
}
