// Removing a variable from the process environment (the secure
// put-environment call with an empty value, which removes the variable on
// Windows). Any thread; the environment must not be read meanwhile.
#ifndef KVR_PLATFORM_ZQENVIRONMENT_H
#define KVR_PLATFORM_ZQENVIRONMENT_H

// Removes the variable; true when the C library accepted the name (also
// when the variable was not set).
[[nodiscard]] bool zqPlatformUnsetEnv(const char* name);
// Sets (replacing) a variable through the C library's own setenv, for the
// same reason.
[[nodiscard]] bool zqPlatformSetEnv(const char* name, const char* value);

#endif
