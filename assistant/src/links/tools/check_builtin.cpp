// Build step: the built-in link table must pass the same checks as a refreshed one.
#include <cstdio>

#include "rudix/links/links.h"

int main() {
  if (!rudix::links::checkpoint_valid(rudix::links::builtin())) {
    std::fprintf(
        stderr,
        "the built-in link table does not pass checkpoint_valid: fix the RUDIX_LINKS_* settings\n");
    return 1;
  }
  return 0;
}
