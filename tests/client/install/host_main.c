/* A host program in C: runs the session walk-through of host_from_c.c against the
 * installed SDK and exits with the number of the step that failed (0 when all passed). */
#include <stdio.h>

int QelHostFromC(void);

int main(void) {
  int failed = QelHostFromC();
  if (failed) fprintf(stderr, "step %d failed\n", failed);
  return failed;
}
