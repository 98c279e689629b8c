// Entry point of the Speex codec plug-in: registers the factory "speex".
// Nothing is started here; the plug-in has no loader and no commands.
#include "codecs/KVRCodecPlugin.h"
#include "codecs/speex/SpeexCodec.h"

namespace {

class SpeexCodecFactory : public KVRCodecPluginFactory<speexCodec> {};

} // namespace

extern "C" KVR_PLUGIN_EXPORT void registerPlugins(IkvrPluginManager* manager)
{
    registerCodecFactory<SpeexCodecFactory>(manager, u"speex");
}
