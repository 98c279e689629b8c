// Writes count diagnostic lines "<tag> <i> <padding>" to the "core" log
// configured by <dir>/Logger.xml, then stops. Run by WDXLogger_test as the
// second and third process of a shared log.
#include <cstdlib>
#include <string>

#include "PLQMGUtils/WDXLogger.h"

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    WDXLogger logger;
    logger.setUpdateInterval(20);
    logger.setDiagnosticConf(ZQString(u"core"), ZQString(argv[1]));
    logger.start();
    if (!logger.isRunning())
        return 3;
    const std::string padding(40, 'p');
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        std::string text = std::string(argv[2]) + " " + std::to_string(i) + " " + padding;
        logger.logDiagnostic(ZQString(text.c_str()), 1, 258, 1173);
    }
    logger.stop();
    return 0;
}
