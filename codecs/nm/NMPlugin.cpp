// Entry point of the NM codec plug-in: registers the factories "nm" and
// "nm22k". Nothing is started here; the plug-in has no loader and no
// commands.
#include "codecs/KVRCodecPlugin.h"
#include "codecs/nm/NMCodec.h"

namespace {

class NMCodecFactory : public KVRCodecPluginFactory<NMCodec> {};
class NM22KCodecFactory : public KVRCodecPluginFactory<NMCodec_22KHz> {};

} // namespace

extern "C" KVR_PLUGIN_EXPORT void registerPlugins(IkvrPluginManager* manager)
{
    registerCodecFactory<NMCodecFactory>(manager, u"nm");
    registerCodecFactory<NM22KCodecFactory>(manager, u"nm22k");
}
