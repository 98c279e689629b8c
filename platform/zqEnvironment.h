// Changing the process environment: the one place of the tree that does.
//
// libmozjs, which KVRCore links, exports setenv, unsetenv and putenv of its
// own, and a program or library linked against KVRCore has its calls bound
// to them; these calls reach the C library's own functions instead.
// scripts/check-floors fails when any other file calls them.
//
// Any thread; the environment must not be read meanwhile.
#ifndef KVR_PLATFORM_ZQENVIRONMENT_H
#define KVR_PLATFORM_ZQENVIRONMENT_H

// Removes the variable (the secure put-environment call with an empty value
// removes it on Windows); true when the C library accepted the name (also
// when the variable was not set).
[[nodiscard]] bool zqPlatformUnsetEnv(const char* name);
// Sets the variable; one already set is kept unless `replace`. False for a
// null or invalid name, a null value or no memory.
[[nodiscard]] bool zqPlatformSetEnv(const char* name, const char* value, bool replace = true);

#endif
