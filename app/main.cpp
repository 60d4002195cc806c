#include "app/entry.h"

int main(int argc, char** argv) { return ondix::app::run_app(argc, argv); }
