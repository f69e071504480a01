// A stranger on the broker: connects with the settings of the environment
// (KX_MSGCLIENT_SERVERS, credentials, TLS, as the library reads them) and
// publishes a text to a subject where it should not.
//
//   kx_nats_rogue SUBJECT TEXT
//
// Prints "refused: <the server's error>" when the server refused the publish,
// "published" when it took it. Exit 0 either way, 2 when it could not connect.

#include "uKX_Nats_Connect.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::atomic<int> GRefused{0};

void OnError(natsConnection *, natsSubscription *, natsStatus aStatus, void *)
{
    if (aStatus == NATS_NOT_PERMITTED)
        GRefused = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kx_nats_rogue SUBJECT TEXT\n");
        return 2;
    }
    try {
        const kx_nats::TSettings settings = kx_nats::ReadSettings(kx_nats::FromEnvironment);
        kx_nats::THandlers handlers;
        handlers.Error = OnError;
        const kx_nats::TOptionsPtr options = kx_nats::MakeOptions(settings, "kx_nats_rogue", handlers);
        const kx_nats::TConnectionPtr connection = kx_nats::Connect(settings, options.get());
        const std::string text = argv[2];
        natsConnection_PublishString(connection.get(), argv[1], text.c_str());
        natsConnection_FlushTimeout(connection.get(), 2000);
        // The server's -ERR for a refused publish comes on its own.
        for (int i = 0; i < 20 && !GRefused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const char *error = nullptr;
        natsConnection_GetLastError(connection.get(), &error);
        if (GRefused)
            std::printf("refused: %s\n", error ? error : "not permitted");
        else
            std::printf("published\n");
        natsConnection_Close(connection.get());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kx_nats_rogue: %s\n", e.what());
        return 2;
    }
    return 0;
}
