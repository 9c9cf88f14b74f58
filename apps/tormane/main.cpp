#include "service/cli/tormane_entry.hpp"

// Without arguments the program is the service "OvrimVPN"; with one verb it is the setup tool.
int main(int argc, char** argv) { return ovrim::service::tormane_main(argc, argv); }
