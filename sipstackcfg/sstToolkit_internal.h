// The toolkit layer's functions: memory, page pools, configuration
// defaults, manager handles, resource queries, clocks and the message
// encoders. Internal to libsipstackcfg (none of these names is exported).
#ifndef SIPSTACKCFG_SSTTOOLKIT_INTERNAL_H
#define SIPSTACKCFG_SSTTOOLKIT_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "sipstackcfg/sstToolkit.h"

// Memory of the toolkit, on the C heap.
void* sstMemAlloc(size_t size);
void sstMemFree(void* block);

// Defaults of the stack and offer-answer configuration records.
int sstStackInitCfg(size_t size, SstStackCfg* cfg);
int sstOaInitCfg(size_t size, SstOaCfg* cfg);

// Page pool: a fixed number of pages of one size. A page is taken whole and
// filled by appends; all pages come back at once or one by one.
struct SstPool;
SstPool* sstPoolConstruct(uint32_t pageSize, uint32_t pageCount, void* logHandle,
                          int allocEmpty, const char* name);
void sstPoolDestruct(SstPool* pool);
// 0 and the page's number, or -2 when every page is taken.
int sstPoolGetPage(SstPool* pool, int32_t* page);
// Appends size bytes (aligned to 8) to a taken page; 0 and their address,
// or -2 when they do not fit the rest of the page.
int sstPoolAlignAppend(SstPool* pool, int32_t page, uint32_t size, void** block);
void sstPoolFreePage(SstPool* pool, int32_t page);
void sstPoolFreeAllPages(SstPool* pool);
// Copies size bytes from offset of a page; -3 outside what was appended.
int sstPoolCopyToExternal(SstPool* pool, int32_t page, uint32_t offset, void* dest, uint32_t size);
uint32_t sstPoolPageSize(const SstPool* pool);
// True when block lies in one of the pool's pages.
bool sstPoolOwns(const SstPool* pool, const void* block);

// Manager handles of a stack.
int sstStackGetRegClientMgrHandle(SstStack* stack, void** handle);
int sstStackGetPubClientMgrHandle(SstStack* stack, void** handle);
int sstStackGetCallLegMgrHandle(SstStack* stack, void** handle);
int sstStackGetTransactionMgrHandle(SstStack* stack, void** handle);
int sstStackGetResolverMgrHandle(SstStack* stack, void** handle);
int sstStackGetTransportMgrHandle(SstStack* stack, void** handle);
int sstStackGetMsgMgrHandle(SstStack* stack, void** handle);
int sstStackGetLogHandle(SstStack* stack, void** handle);
int sstStackGetAuthenticatorHandle(SstStack* stack, void** handle);
int sstStackGetSubsMgrHandle(SstStack* stack, void** handle);
int sstStackGetTransmitterMgrHandle(SstStack* stack, void** handle);

// Resource records of one module into part (as many counters as the module
// has); the module's status as the stack holds it, -3 for an unknown module.
int sstStackGetResources(SstStack* stack, int module, SstResource* part);
int sstOaGetResources(SstOaMgr* mgr, size_t size, SstOaResources* resources);

// The two clocks.
uint32_t sstTimeInSecondsGet();
uint32_t sstTimeInMilliGet();

// Readers of the message records from their texts: 0, -4 for a null
// argument, -14 for a part longer than its field, -3000 for a text that is
// not of the form. A party or contact text may start with its header name
// (long or compact form); headerType gets 15 for To, 16 for From, 0 for no
// name (it may be null). A message text is a start line and header lines,
// up to an empty line or the end.
int sstAddrParse(const char* text, SstAddress* address);
int sstPartyHeaderParse(const char* text, SstPartyHeader* header, int32_t* headerType);
int sstContactHeaderParse(const char* text, SstContactHeader* header);
int sstMsgParse(const char* text, SstMessage* message);

// Encoders of the records into a page of the pool, taken by the encoder:
// 0 with the page and the text's length (not terminated), -4 for a null
// record or pool, -3 for a record that cannot be written (or a party type
// other than 15 To and 16 From), -2 when no page is free or the text does
// not fit one. A header is written whole: name, colon, space and value.
int sstContactHeaderEncode(void* header, SstPool* pool, int32_t* page, uint32_t* length);
int sstPartyHeaderEncode(void* header, SstPool* pool, int partyType, int32_t* page, uint32_t* length);
int sstAddrEncode(void* address, SstPool* pool, int32_t* page, uint32_t* length);
// The message's CSeq header, null when it has none (or for null).
void* sstMsgGetCSeqHeader(void* message);
int32_t sstCSeqHeaderGetMethodType(void* cseq);

#endif
