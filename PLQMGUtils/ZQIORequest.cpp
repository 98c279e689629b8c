// Socket operation records.
#include "PLQMGUtils/ZQIORequest.h"

ZQIORequest::ZQIORequest()
    : header{0, 0, 0}, isWrite(0), readPosted(0), writePosted(0), wsabuf{nullptr, 0}, addressLength(nullptr),
      owner(nullptr)
{
}
