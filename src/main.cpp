#include "lib/app_main.h"

int main(int argc, char** argv) { return merovane::app_main(argc, argv); }
