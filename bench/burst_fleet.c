/* A fleet of readers that answers every discovery request at full speed: all
 * its answers built in advance, handed to the system with sendmmsg, nothing
 * else done between them. kalmo-sim answers as readers do; this one only
 * floods, so that a receiving loop is measured at the highest rate that the
 * system can deliver.
 *
 *   burst_fleet --count N [--first-id ID] [--interface A]
 *
 * Joins 224.0.36.50 on A (127.0.0.1) and listens on UDP port 50000. To each
 * request of code 1 or 2 it sends N answers of that type, 30 bytes each (device
 * id, MAC, IPv4 address, mask, gateway, port), device ids ID to ID + N - 1, to
 * the address and port the request came from. Writes "ready" once it listens
 * and, after each burst, "burst answers=N sent=S errors=E us=T" on standard
 * output. Runs until it is killed.
 *
 * Refuses to run outside a private network namespace, by the rule of the
 * simulator: the namespace is not PID 1's, and every interface that is up is
 * the loopback or one of the test networks' kalmo* ends. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kAnswerLength = 30, kPerCall = 1024 };

static int InPrivateNamespace(void) {
    struct stat self, init;
    if (stat("/proc/self/ns/net", &self) != 0) return 0;
    if (stat("/proc/1/ns/net", &init) == 0 && init.st_dev == self.st_dev &&
        init.st_ino == self.st_ino) {
        return 0;
    }
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) return 0;
    int verdict = 1;
    for (const struct ifaddrs* entry = list; entry != NULL; entry = entry->ifa_next) {
        const int up = (entry->ifa_flags & IFF_UP) != 0;
        const int loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (up && !loopback && strncmp(entry->ifa_name, "kalmo", 5) != 0) verdict = 0;
    }
    freeifaddrs(list);
    return verdict;
}

static void PutU16(uint8_t* at, uint32_t value) {
    at[0] = (uint8_t)(value >> 8);
    at[1] = (uint8_t)value;
}

static void PutU32(uint8_t* at, uint32_t value) {
    PutU16(at, value >> 16);
    PutU16(at + 2, value & 0xFFFFu);
}

/* The answer of reader index k of type t: the fixed IPv4 part, mask 0x003F. */
static void BuildAnswer(uint8_t* answer, uint8_t type, uint32_t deviceId, uint32_t k) {
    memset(answer, 0, kAnswerLength);
    answer[0] = type;
    PutU16(answer + 2, 0x003F);
    answer[4] = 0x02;                 /* state */
    answer[5] = 0x01;                 /* reader type */
    PutU32(answer + 6, deviceId);
    answer[10] = 0x02;                /* MAC 02:00:<id> */
    PutU32(answer + 12, deviceId);
    PutU32(answer + 16, 0x0A000000u + k + 1); /* 10.0.0.0 + k + 1 */
    PutU32(answer + 20, 0xFF000000u);
    PutU32(answer + 24, 0x0A000001u);
    PutU16(answer + 28, 50000);
}

static double MicrosecondsSince(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) * 1e6 + (double)(now.tv_nsec - start->tv_nsec) / 1e3;
}

int main(int argc, char** argv) {
    uint32_t count = 0, firstId = 1;
    const char* interfaceText = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--count") == 0) {
            count = (uint32_t)strtoul(argv[i + 1], NULL, 0);
        } else if (strcmp(argv[i], "--first-id") == 0) {
            firstId = (uint32_t)strtoul(argv[i + 1], NULL, 0);
        } else if (strcmp(argv[i], "--interface") == 0) {
            interfaceText = argv[i + 1];
        } else {
            fprintf(stderr, "burst_fleet: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (count == 0) {
        fprintf(stderr, "usage: burst_fleet --count N [--first-id ID] [--interface A]\n");
        return 2;
    }
    if (!InPrivateNamespace()) {
        fprintf(stderr, "burst_fleet: refusing to run outside a private network namespace "
                        "(run it through scripts/netns-run)\n");
        return 3;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in local = {0};
    local.sin_family = AF_INET;
    local.sin_port = htons(50000);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    struct ip_mreq group = {0};
    inet_pton(AF_INET, "224.0.36.50", &group.imr_multiaddr);
    inet_pton(AF_INET, interfaceText, &group.imr_interface);
    if (fd < 0 || bind(fd, (struct sockaddr*)&local, sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        fprintf(stderr, "burst_fleet: cannot listen on 224.0.36.50:50000 at %s: %s\n", interfaceText,
                strerror(errno));
        return 1;
    }

    uint8_t* answers = malloc((size_t)count * kAnswerLength);
    struct mmsghdr* messages = calloc(kPerCall, sizeof *messages);
    struct iovec* parts = calloc(kPerCall, sizeof *parts);
    if (answers == NULL || messages == NULL || parts == NULL) return 1;
    uint8_t builtType = 0;

    printf("ready\n");
    fflush(stdout);
    for (;;) {
        uint8_t request[64];
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        const ssize_t length =
            recvfrom(fd, request, sizeof request, 0, (struct sockaddr*)&from, &fromLength);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return 1;
        if (length != 5 || (request[0] != 1 && request[0] != 2)) continue;
        if (builtType != request[0]) {
            for (uint32_t k = 0; k < count; ++k) {
                BuildAnswer(answers + (size_t)k * kAnswerLength, request[0], firstId + k, k);
            }
            builtType = request[0];
        }

        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        uint32_t sent = 0, errors = 0;
        while (sent + errors < count) {
            const uint32_t next = sent + errors;
            const uint32_t batch = count - next < kPerCall ? count - next : kPerCall;
            for (uint32_t i = 0; i < batch; ++i) {
                parts[i].iov_base = answers + (size_t)(next + i) * kAnswerLength;
                parts[i].iov_len = kAnswerLength;
                memset(&messages[i], 0, sizeof messages[i]);
                messages[i].msg_hdr.msg_name = &from;
                messages[i].msg_hdr.msg_namelen = fromLength;
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int done = sendmmsg(fd, messages, batch, 0);
            if (done > 0) {
                sent += (uint32_t)done;
            } else if (done < 0 && errno != EINTR) {
                ++errors; /* that answer is lost; go on with the next */
            }
        }
        printf("burst answers=%u sent=%u errors=%u us=%.0f\n", count, sent, errors,
               MicrosecondsSince(&start));
        fflush(stdout);
    }
}
