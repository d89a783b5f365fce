/*
 * Hands the command line to app_main, with run_window_module as the window mode.
 */
#include "lib/app_main.h"
#include "lib/window_module.h"

int main(int argc, char** argv) { return merovane::app_main(argc, argv, merovane::run_window_module); }
