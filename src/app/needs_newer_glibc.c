/* A program that needs glibc 2.36 (arc4random), for the portability
   check's own test: the check must refuse it and name the symbol. */
#include <stdlib.h>

int main(void) { return (int)(arc4random() & 1u); }
