/*
 * vorlakdb.h from a C89 program built with -std=c90 -pedantic -Werror:
 * the header must stay within C89 (no // comments, no declarations after
 * statements, no inline, no designated initialisers), since C programs
 * built that way include it. Calls a few functions so that the
 * declarations are used, not only parsed.
 */
#include <stdio.h>
#include <string.h>

#include "vorlakdb.h"

int main(void) {
  Db* db = NULL;
  char* out = NULL;
  int failures = 0;
  int32_t status;

  if (strcmp(vorlakdb_version(), "0.0.1") != 0) failures++;
  status = vorlakdb_query(NULL, "SELECT 1", &out);
  if (status != VORLAKDB_STATUS_INVALID_ARGUMENT) failures++;
  if (strcmp(vorlakdb_last_error(), "invalid argument: null database handle") != 0) failures++;
  status = vorlakdb_open(NULL, NULL, &db);
  if (status != VORLAKDB_STATUS_INVALID_ARGUMENT || db != NULL || out != NULL) failures++;
  vorlakdb_free_string(out);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
