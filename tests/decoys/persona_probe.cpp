// Run by fidelity_side_by_side.py inside a network namespace of its own: the decoys of one
// persona in interactive mode on the given ports, until standard input closes.
//   decoys_persona_probe <persona> <application directory> <port>...
#include "core/app_files.h"
#include "decoys/listener_manager.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace vantrel;
    if (argc < 4) {
        std::cerr << "usage: decoys_persona_probe <persona> <application directory> <port>...\n";
        return 2;
    }
    const decoys::Persona* persona = decoys::find_persona(argv[1]);
    if (persona == nullptr) {
        std::cerr << "no persona " << argv[1] << "\n";
        return 2;
    }
    set_app_dir(argv[2]);
    DecoyOptions options;
    options.mode = decoys::DecoyMode::interactive;
    options.persona = persona;
    HoneypotListenerManager manager(options);
    for (int i = 3; i < argc; ++i) {
        if (const Status listening = manager.listen_port(std::atoi(argv[i])); !listening) {
            std::cerr << "port " << argv[i] << ": " << listening.error << "\n";
            return 1;
        }
    }
    std::cout << "ready" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    manager.stop(); // every connection's line is written by now
    return 0;
}
