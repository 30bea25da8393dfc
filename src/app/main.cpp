// DORV Ruze: the application in its window (src/shell/gui/app_main.h).
#include "shell/gui/app_main.h"

#ifndef RUZE_VERSION
#define RUZE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) { ruze::shell::run_app(argc, argv, RUZE_VERSION); }
