// Prints the program's own path as /proc/self/exe names it. With "relocate"
// it then copies itself to /tmp/memupdate and runs that copy, which prints
// its path too, the way the updater moves into RAM before it works.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    char self[256] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    printf("%s\n", self);
    fflush(stdout);
    const char kCopy[] = "/tmp/memupdate";
    if (argc < 2 || strcmp(argv[1], "relocate") != 0 || strcmp(self, kCopy) == 0) {
        return 0;
    }
    int in = open(self, O_RDONLY);
    int out = open(kCopy, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    char buf[65536];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            return 1;
        }
    }
    close(in);
    close(out);
    execv(kCopy, argv);
    perror("execv");
    return 1;
}
