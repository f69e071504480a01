// Starts a program on the X display and reports how long it takes until it has
// mapped a given number of top-level windows, and its peak memory then.
//   kx_startup_probe <windows> <program> [arguments...]
// Prints "startup_ms=<ms> peak_kib=<KiB>"; the program is ended afterwards.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long PeakKiB(pid_t aPid)
{
    std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kx_startup_probe <windows> <program> [arguments...]\n");
        return 2;
    }
    const int wanted = std::atoi(argv[1]);
    xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "kx_startup_probe: cannot open the display\n");
        return 2;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }

    int mapped = 0;
    const auto deadline = start + std::chrono::seconds(60);
    while (mapped < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
        poll(&pfd, 1, 100);
        while (xcb_generic_event_t *ev = xcb_poll_for_event(conn)) {
            if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                auto *map = reinterpret_cast<xcb_map_notify_event_t *>(ev);
                if (!map->override_redirect && map->event == screen->root)
                    ++mapped;
            }
            std::free(ev);
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Let the first paint and whatever follows at start settle before reading the peak.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long peak = PeakKiB(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    xcb_disconnect(conn);
    if (mapped < wanted) {
        std::fprintf(stderr, "kx_startup_probe: only %d of %d windows appeared\n", mapped, wanted);
        return 1;
    }
    std::printf("startup_ms=%.2f peak_kib=%ld\n", ms, peak);
    return 0;
}
