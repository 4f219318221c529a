/*
 * Hands the command line to the service and exits with its result.
 */
#include "control/startup.h"

int main(int argc, char** argv) {
    return quorvel::runService(argc, argv);
}
