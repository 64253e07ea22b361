// The process entry of quillbarrow.
#include "shell/program.hpp"

int main(int argc, char** argv) { return quil::desktop::shell::run_program(argc, argv); }
