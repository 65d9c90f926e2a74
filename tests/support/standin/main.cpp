// The engine stand-in: a test program that honours the engine's command line.
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "version") {
        std::cout << "sing-box version 1.13.19\n\n";
        return 0;
    }
    std::cerr << "stand-in: unsupported command\n";
    return 1;
}
