/*
 * Turns the command line into `settings` and, for runs that act as children, into the `child`
 * vector, then checks the values that later measurements rely on. Each flag that takes a value
 * reads the next argument through a helper, which exits with status 2 when no argument is left. An
 * unknown flag or a failed check returns Usage's 2, while -1 tells the caller to carry on.
 */
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Harness.h"

namespace kivbench {

int ParseOptions(int argc, char** argv, std::vector<std::string>& child) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value it returns, so the loop never treats a flag's value as a flag
        // of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // atoi gives 0 for text that is not a number; for the settings checked at the end, such as
        // the port, that 0 then ends in Usage.
        if (arg == "--port") settings.port = std::atoi(value().c_str());
        else if (arg == "--dir") settings.dir = value();
        else if (arg == "--n") settings.n = std::atoi(value().c_str());
        else if (arg == "--rounds") settings.rounds = std::atoi(value().c_str());
        else if (arg == "--big-rounds") settings.bigRounds = std::atoi(value().c_str());
        else if (arg == "--latency-samples") settings.latencySamples = std::atoi(value().c_str());
        else if (arg == "--cancel-rounds") settings.cancelRounds = std::atoi(value().c_str());
        else if (arg == "--namespace-script") settings.namespaceScript = value();
        else if (arg == "--silent-dns") settings.silentDns = value();
        else if (arg == "--idle-seconds") settings.idleSeconds = std::atoi(value().c_str());
        else if (arg == "--scale-count") settings.scaleCount = std::atoi(value().c_str());
        else if (arg == "--scale-rounds") settings.scaleRounds = std::atoi(value().c_str());
        else if (arg == "--cancel-queue") {
            const std::string pair = value();
            // Reads both lengths from a single "SMALL,LARGE" argument such as "1000,100000";
            // anything with fewer than two integers is refused.
            if (std::sscanf(pair.c_str(), "%d,%d", &settings.cancelQueueSmall,
                            &settings.cancelQueueLarge) != 2) {
                return Usage();
            }
        } else if (arg == "--cancel-samples") {
            settings.cancelSamples = std::atoi(value().c_str());
        } else if (arg == "--start-downloads") {
            const std::string pair = value();
            if (std::sscanf(pair.c_str(), "%d,%d", &settings.startDownloadsSmall,
                            &settings.startDownloadsLarge) != 2) {
                return Usage();
            }
        } else if (arg == "--start-rounds") {
            settings.startRounds = std::atoi(value().c_str());
        }
        else if (arg == "--instr-n") settings.instrN = std::atoi(value().c_str());
        else if (arg == "--futex-n") settings.futexN = std::atoi(value().c_str());
        else if (arg == "--futex-rounds") settings.futexRounds = std::atoi(value().c_str());
        else if (arg == "--only") {
            std::istringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                // Splits the list on commas and stores a lower-case "p" as "P", so it matches the
                // row id that Selected compares against: "1,p" becomes {"1", "P"}.
                settings.only.insert(item == "p" ? std::string("P") : item);
            }
        } else if (arg == "--callgrind-queue" || arg == "--callgrind-raw") {
            // Replaces `child` entirely with the mode, without its dashes, and its count:
            // --callgrind-raw 5000 gives {"callgrind-raw", "5000"}.
            child = {arg.substr(2), value()};
        } else if (arg == "--child") {
            child.push_back(value());
            // The child kind may carry one argument, taken only when the next word does not start
            // with '-', so "--child KIND --port 9" leaves --port to the loop.
            if (i + 1 < argc && argv[i + 1][0] != '-') child.push_back(argv[++i]);
        } else {
            return Usage();
        }
    }
    // Runs after every flag, children included, so each run needs a positive --port and a
    // non-empty --dir, as ChildArgs supplies; the queue lengths and the cancel samples must be at
    // least 2.
    if (settings.port <= 0 || settings.dir.empty() || settings.n <= 0 || settings.rounds <= 0 ||
        settings.bigRounds <= 0 || settings.instrN <= 0 || settings.futexN <= 0 ||
        settings.futexRounds <= 0 || settings.cancelQueueSmall < 2 ||
        settings.cancelQueueLarge < 2 || settings.cancelSamples < 2 ||
        settings.startDownloadsSmall <= 0 || settings.startDownloadsLarge <= 0 ||
        settings.startRounds <= 0) {
        return Usage();
    }
    return -1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: kivbench --port P --dir SCRATCH [--n N] [--rounds R] [--big-rounds R]\n"
                 "                [--latency-samples S] [--cancel-rounds R] [--idle-seconds S]\n"
                 "                [--scale-count C] [--scale-rounds R] [--instr-n N]\n"
                 "                [--futex-n N] [--futex-rounds R]\n"
                 "                [--cancel-queue SMALL,LARGE] [--cancel-samples S]\n"
                 "                [--start-downloads SMALL,LARGE] [--start-rounds R]\n"
                 "                [--namespace-script PATH --silent-dns PATH]\n"
                 "                [--only 1,1s,2,P,9i,...]\n"
                 "       kivbench --port P --dir SCRATCH --callgrind-queue N | --callgrind-raw N\n"
                 "                (under valgrind --tool=callgrind --instr-atstart=no)\n");
    return 2;
}

}  // namespace kivbench
