/*
 * The smallest kalmo host: loads the library, prints its version and the text
 * of a result code. It opens no socket and sends nothing.
 *
 *   cc -I include examples/version.c -L <dir of libkalmo.so> -lkalmo -o version
 */
#include <stdio.h>

#include "kalmo.h"

int main(void) {
    char text[KALMO_ERROR_TEXT_SIZE];

    printf("kalmo library version %s\n", KALMO_GetDLLVersion());

    if (KALMO_GetErrorText(KALMO_ERR_OUT_OF_RANGE, text) != KALMO_OK) {
        fprintf(stderr, "no text for result code %d\n", KALMO_ERR_OUT_OF_RANGE);
        return 1;
    }
    printf("result code %d reads \"%s\"\n", KALMO_ERR_OUT_OF_RANGE, text);

    /* A code without a text of its own gets a numbered one. */
    int32_t result = KALMO_GetErrorText(KALMO_ERR_BUFFER_TOO_SMALL, text);
    printf("result code %d reads \"%s\" (result %d)\n", KALMO_ERR_BUFFER_TOO_SMALL, text,
           (int)result);

    /* Nothing has been discovered yet: a walk of the reader list ends at once. */
    printf("walking the reader list: device id 0 gives %d (-1: the list is empty)\n",
           (int)KALMO_GetReader(0, NULL));
    return 0;
}
