// The service control manager on Linux: systemd units.
//
// Installing a service writes its unit file into the unit folder and
// enables it the way "systemctl enable" does for a unit with
// WantedBy=multi-user.target (a link in multi-user.target.wants), which is
// the automatic start of a Windows service. Removing it takes both away.
// The unit folder is a setting: KVR_UNIT_DIR when set, else
// /etc/systemd/system; a folder that does not exist means there is no
// service manager to install into.
//
// Starting, stopping and querying a running service, and making a running
// systemd read the folder again, go through systemctl; they are done only
// where systemd is the running service manager.
//
// Failures are returned as errno values. Threads: any; no state.
#ifndef KVR_PLATFORM_ZQSERVICECONTROL_H
#define KVR_PLATFORM_ZQSERVICECONTROL_H

#include <string>
#include <vector>

struct zqServiceUnit {
    // The unit is <name>.service.
    std::string name;
    // The Description= line (the display name).
    std::string description;
    // A comment line at the top of the file (the long description).
    std::string comment;
    // ExecStart=: the program, quoted, then its arguments.
    std::string program;
    std::vector<std::string> arguments;
    // Seconds systemd waits for the service to stop before it kills it.
    int stopTimeoutSeconds;
    // User=: the account the service runs as (empty: no line, systemd's
    // default).
    std::string user;
    // Type=notify: the service reports its start, state and stop through
    // the notify socket (zqSdNotify); else Type=simple.
    bool notify = false;
};

// The name of the account that owns a file; empty when it cannot be read.
std::string zqServiceFileOwner(const std::string& path);

// The unit folder of the setting.
std::string zqServiceUnitDir();

// True when the unit folder exists.
bool zqServiceManagerPresent(const std::string& unitDir);

// True when systemd is the running service manager (sd_booted).
bool zqServiceManagerRunning();

// 0 when the folder may be written by this process, else errno.
int zqServiceCheckWritable(const std::string& unitDir);

// The path of the unit file of a service.
std::string zqServiceUnitPath(const std::string& unitDir, const std::string& name);

// Writes the unit file (mode 0644) and its multi-user.target.wants link.
// EEXIST when the unit exists already, EINVAL when a field holds a line
// break or other control character or the program's path a character that
// systemd does not run (a quote, an apostrophe, a backslash), or the errno
// of the failed call; on a failure nothing new is left behind.
int zqServiceWriteUnit(const std::string& unitDir, const zqServiceUnit& unit);

// ENOENT when the unit file does not exist, else 0.
int zqServiceUnitExists(const std::string& unitDir, const std::string& name);

// Removes the link and the unit file: 0, or the errno of the failed removal
// of the unit file (a missing link is no error).
int zqServiceRemoveUnit(const std::string& unitDir, const std::string& name);

// Runs "systemctl <arguments>" with standard input and output closed and
// waits for it: its exit status, or -1 (errno set) when it could not be run
// or ended by a signal.
int zqServiceCtl(const std::vector<std::string>& arguments);

#endif
