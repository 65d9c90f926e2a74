// The program's arguments as UTF-8 and standard streams that pass bytes unchanged, on every
// system. Windows gives argv in the ANSI code page, which cannot hold most names (a list in a
// folder named in Cyrillic could not be opened), and opens the standard streams in text mode,
// which writes every "\n" as "\r\n"; the command line is read in UTF-16 there instead.
#pragma once

#include <string>
#include <vector>

namespace larkway {

// The arguments, the program's name first, each in UTF-8.
std::vector<std::string> utf8_args(int argc, char** argv);

// Standard input, output and error in binary mode; a console shows UTF-8.
void binary_standard_streams();

// What main does with its arguments on every system: the UTF-8 arguments as argc/argv for
// `run` (cli) or the desktop program.
class ArgvView {
  public:
    explicit ArgvView(std::vector<std::string> args);
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }
    const std::vector<std::string>& args() const { return args_; }

  private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

}  // namespace larkway
