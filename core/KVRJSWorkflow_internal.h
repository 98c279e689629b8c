// The JavaScript engine's headers, for core/KVRJSWorkflow.cpp only: no other
// file includes the engine.
//
// The engine's headers define thread-safety macros under the same names as
// PLQMGUtils/ZQThreadAnnotations.h, with other arguments. Include this file
// before any project header that uses the annotations: it drops the
// engine's definitions once its headers are read, so ours are the ones in
// force afterwards.
#ifndef KVR_CORE_KVRJSWORKFLOW_INTERNAL_H
#define KVR_CORE_KVRJSWORKFLOW_INTERNAL_H

#ifdef KVR_PLQMGUTILS_ZQTHREADANNOTATIONS_H
#error "include core/KVRJSWorkflow_internal.h before the thread-safety annotations"
#endif

#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/Realm.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Warnings.h>
#include <jsapi.h>

#undef ACQUIRED_AFTER
#undef ACQUIRED_BEFORE
#undef ASSERT_CAPABILITY
#undef CAPABILITY
#undef EXCLUDES
#undef GUARDED_BY
#undef NO_THREAD_SAFETY_ANALYSIS
#undef PT_GUARDED_BY
#undef REQUIRES
#undef RETURN_CAPABILITY
#undef SCOPED_CAPABILITY
#undef TRY_ACQUIRE

#endif
