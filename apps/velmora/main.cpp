#include "routing_core/startup.hpp"

int main(int argc, char** argv) { return ovrim::routing_core::velmora_main(argc, argv); }
