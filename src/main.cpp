/*
 * Passes the arguments to the service and returns its exit code.
 */
#include "app/run.h"

int main(int argc, char** argv) { return app::RunMainService(argc, argv); }
