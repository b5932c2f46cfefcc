// The program: started with "mcp" it serves the assistant protocol without a
// window; otherwise it opens the main window.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "velmorin: the window and the assistant server are not built yet\n");
  return 1;
}
