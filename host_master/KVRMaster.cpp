// KVRMaster: the service that starts, watches and stops the gateway
// process KVRMain.
#include "host_master/KVRMasterService.h"

int main(int argc, char** argv)
{
    return KVRMasterMain(argc, argv);
}
