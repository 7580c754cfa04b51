/* The least a front end must do for "TINTLO pic.bmp": print the three lines,
 * have /bin/sh run "BMCONV PIC.MBM /c4PIC.BMP" and wait for it. The benchmark
 * builds it statically and times TINTLO against it, so that the ratio shows
 * what TINTLO itself costs on top of the shell and the converter.
 *
 *   least_front NAME.BMP
 */
#include <ctype.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
    char name[128], command[300];
    size_t n;
    if (argc != 2 || (n = strlen(argv[1])) < 5 || n >= sizeof name) return 2;
    for (size_t i = 0; i <= n; ++i) name[i] = (char)toupper((unsigned char)argv[1][i]);
    name[n - 4] = '\0'; /* without ".BMP" */
    printf("Converting %s.BMP\r\nto 16 colour image\r\n%s.MBM\r\n", name, name);
    fflush(stdout);
    snprintf(command, sizeof command, "BMCONV %s.MBM /c4%s.BMP", name, name);
    char *args[] = {"/bin/sh", "-c", command, NULL};
    pid_t child;
    int status;
    if (posix_spawn(&child, "/bin/sh", NULL, NULL, args, environ) != 0) return 7;
    if (waitpid(child, &status, 0) < 0) return 7;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
