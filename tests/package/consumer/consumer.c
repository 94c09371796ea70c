/* A host program of an installed kalmo: calls that need no network, each
 * checked against the documented result. Exit status 0 when all hold. */
#include <stdio.h>
#include <string.h>

#include <kalmo.h>

int kalmo_consumer_cxx_check(void);

static int failures = 0;

static void expect(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "kalmo consumer: FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    char text[KALMO_ERROR_TEXT_SIZE];
    _KALMO_READER_ITEM record;

    expect(strcmp(KALMO_GetDLLVersion(), "01.00.00") == 0, "KALMO_GetDLLVersion() is 01.00.00");
    expect(KALMO_GetErrorText(KALMO_ERR_OUT_OF_RANGE, text) == KALMO_OK &&
               strcmp(text, "KALMO: parameter out of range") == 0,
           "the text of -1451");
    /* Port type 3 is refused before any socket is opened. */
    expect(KALMO_Discover(KALMO_DISCOVER_ONCE, 3u, 0, "127.0.0.1", NULL) == KALMO_ERR_OUT_OF_RANGE,
           "KALMO_Discover refuses port type 3");
    expect(KALMO_ClearReaderList() == KALMO_OK, "KALMO_ClearReaderList() is 0");
    expect(KALMO_GetReader(0, &record) == KALMO_NOT_IN_LIST, "an empty list walks to -1");
    expect(sizeof record == 2608, "the reader record is 2608 bytes");
    expect(kalmo_consumer_cxx_check() == 0, "the C++ translation unit");
    if (failures == 0) {
        printf("kalmo consumer: library %s ok\n", KALMO_GetDLLVersion());
    }
    return failures == 0 ? 0 : 1;
}
