// The C interface of the shared library. The exported functions are added as
// the engine grows; until then the library links the engine and exports
// nothing.
namespace vorlakdb::capi {}
