// The calling thread's last platform error and its text.
//
// Stand in for GetLastError and FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM):
// the number is errno, the text strerror_r's. Any thread.
#ifndef KVR_PLATFORM_ZQERRORTEXT_H
#define KVR_PLATFORM_ZQERRORTEXT_H

#include <cstddef>

// errno of the calling thread, read without changing it.
int zqLastNativeError();

// The system's text for err into buf (terminated). False when the system
// has no text for that number; buf is then "".
bool zqNativeErrorText(int err, char* buf, size_t size);

#endif
