/* A program that needs a shared library the release may not need, for the
   portability check's own test: the check must refuse it and name the
   library. */
#include <uuid/uuid.h>

int main(void) {
  uuid_t id;
  uuid_generate(id);
  return id[0] == 0 && id[1] == 0;
}
