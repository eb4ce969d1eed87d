// Process entry of tarv-update.
#include "main/run.h"

int main(int argc, char** argv) { return tarv::run(argc, argv); }
