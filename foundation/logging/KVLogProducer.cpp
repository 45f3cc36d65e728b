#include "foundation/logging/KVLogProducer.h"

#include <utility>

KVLogProducer::KVLogProducer(std::string appIdentifier, bool userDomain)
    : appIdentifier_(std::move(appIdentifier)), userDomain_(userDomain) {}
