// quorvel-ctl: the operator's command-line client of the Quorvel service.
#include "cli.h"

int main(int argc, char** argv) {
    return quorvel::ctl::runCtl(argc, argv);
}
