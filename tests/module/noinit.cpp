// noinit.cpp: a loadable library without the module entry point, for the loader's failure test
// (System.loadModule must return false and say why). It exports a near miss of the name.
#include "mjs.h"

extern "C" __attribute__((visibility("default"))) void initModul(JSContext*, MJavascript*) {}
