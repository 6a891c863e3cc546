/*
 * Gives failed store operations the error kinds their provider's rules call for, and decides
 * whether an object found now is still the one described earlier. StorageError picks a rule by
 * provider name, puts the kinds in kStoreKinds to it, and rebuilds the error so that a yes adds a
 * kind and a no strips it from the cause. The delete helpers build on this: they ask the store's
 * Stat again, compare through sameObject and test the kinds of the errors that come back. Nothing
 * here keeps state between calls.
 */
#include "storage/object_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/retry.h"
#include "util/format.h"
#include "util/utils.h"

namespace tarnwick::storage {

namespace {

// The provider's own answer to "is this error of that kind", or nullopt when the
// provider has no rule for the kind (or its rule's precondition does not hold), in which
// case the cause decides.
using KindRule = std::optional<bool> (*)(const Error& cause, const ErrorKind& target);

bool messageContains(const Error& err, std::string_view text) {
  return err.message().find(text) != std::string::npos;
}

// Searches depth first, the error's own detail before its causes, and returns the first service
// error whose clientInternal equals internal. The pointer leads into cause, so it must not outlive
// it.
const ServiceError* serviceError(const Error& cause, bool internal) {
  if (const auto* se = std::any_cast<ServiceError>(&cause.detail())) {
    if (se->clientInternal == internal) return se;
  }
  for (const Error& c : cause.causes()) {
    if (const auto* se = serviceError(c, internal)) return se;
  }
  return nullptr;
}

// Rules compare kinds by address, which works because each kind is an inline constant with one
// address in the whole program; a copied ErrorKind would match no rule. An errno other than ENOENT
// is a firm no here, not nullopt, so StorageError strips the not-found kinds from such a cause.
std::optional<bool> localRule(const Error& cause, const ErrorKind& target) {
  if (&target == &kObjectNotFound || &target == &kBucketNotFound) {
    return wrapsErrno(cause, ENOENT);
  }
  if (&target == &kInvalidObjectName) return wrapsErrno(cause, ENAMETOOLONG);
  return std::nullopt;
}

// Amazon S3 says KeyTooLongError for a key over 1024 bytes; radosgw InvalidObjectName.
bool s3InvalidName(const ServiceError& se) {
  return se.code == "KeyTooLongError" || se.code == "InvalidObjectName";
}

std::optional<bool> awsRule(const Error& cause, const ErrorKind& target) {
  const ServiceError* se = serviceError(cause, false);
  // Without a service answer, nullopt leaves the kinds the cause already wraps in force; false
  // would remove them.
  if (se == nullptr) return std::nullopt;
  if (&target == &kObjectNotFound) return se->code == "NoSuchKey" || se->code == "NotFound";
  if (&target == &kBucketNotFound) return se->code == "NoSuchBucket";
  if (&target == &kInvalidObjectName) return s3InvalidName(*se);
  return std::nullopt;
}

std::optional<bool> s3CompatibleRule(const Error& cause, const ErrorKind& target) {
  const ServiceError* se = serviceError(cause, false);
  if (se == nullptr) return std::nullopt;
  // NotFound, which awsRule accepts as well, is a no here.
  if (&target == &kObjectNotFound) return se->code == "NoSuchKey";
  if (&target == &kBucketNotFound) return se->code == "NoSuchBucket";
  if (&target == &kInvalidObjectName) return s3InvalidName(*se);
  return std::nullopt;
}

std::optional<bool> azureRule(const Error& cause, const ErrorKind& target) {
  // Tested on the message before any service error is looked up, so it works for causes that carry
  // none. It always answers yes or no, so a cause wrapping kDirectoryNotEmpty loses that kind when
  // its message lacks this text.
  if (&target == &kDirectoryNotEmpty) return messageContains(cause, "DirectoryIsNotEmpty");
  const ServiceError* se = serviceError(cause, false);
  if (&target == &kObjectNotFound) {
    if (se != nullptr) return se->code == "BlobNotFound";
    // For an error raised inside the client library the code is looked for in the text, and in the
    // message of the outermost cause, not of the nested error that was found.
    if (serviceError(cause, true) != nullptr) {
      return messageContains(cause, "ErrorCode=BlobNotFound");
    }
    return std::nullopt;
  }
  if (&target == &kBucketNotFound && se != nullptr) {
    return se->code == "ContainerNotFound" || se->code == "ContainerBeingDeleted" ||
           se->code == "ContainerDisabled";
  }
  if (&target == &kInvalidObjectName && se != nullptr) {
    return se->code == "InvalidResourceName" || se->code == "OutOfRangeInput";
  }
  return std::nullopt;
}

std::optional<bool> googleCloudRule(const Error& cause, const ErrorKind& target) {
  if (&target == &kObjectNotFound) {
    if (isKind(cause, kGCSObjectNotExist)) return true;
    // Any 404 from the service counts as a missing object, whatever its code; the bucket kind
    // below comes only from the client's own error.
    if (const ServiceError* se = serviceError(cause, false)) return se->httpStatus == 404;
    return std::nullopt;
  }
  if (&target == &kBucketNotFound) return isKind(cause, kGCSBucketNotExist);
  return std::nullopt;
}

KindRule ruleFor(std::string_view provider) {
  if (provider == kProviderLocal) return localRule;
  if (provider == kProviderAWS) return awsRule;
  if (provider == kProviderS3Compatible) return s3CompatibleRule;
  if (provider == kProviderAzure) return azureRule;
  if (provider == kProviderGoogleCloud) return googleCloudRule;
  return nullptr;
}

// Only these kinds are put to the rules; others, such as kObjectChanged, are matched through the
// cause alone. The order matters: the first kind granted becomes the error's own.
const ErrorKind* const kStoreKinds[] = {&kObjectNotFound,   &kBucketNotFound, &kDirectoryNotEmpty,
                                        &kSeekNegative,     &kSeekPastEnd,    &kNotImplemented,
                                        &kInvalidObjectName};

// A copy of err in which the given kinds no longer match, for a provider that answers
// "no" although the cause happens to wrap the kind.
Error withoutKinds(const Error& err, const std::vector<const ErrorKind*>& denied) {
  bool keep =
      err.kind() != nullptr && std::find(denied.begin(), denied.end(), err.kind()) == denied.end();
  Error out = keep ? Error(err.message(), *err.kind()) : Error(err.message());
  // The detail is carried over so that searches for a ServiceError, such as the one in
  // transientError, still succeed on the copy.
  if (err.detail().has_value()) out = out.withDetail(err.detail());
  // Causes are rebuilt too, since a denied kind left at any depth would still match.
  for (const Error& c : err.causes())
    out = out.withCause(withoutKinds(c, denied));
  return out;
}

}  // namespace

Error seekNegativeError() {
  return Error("seek would result in a negative cursor position", kSeekNegative);
}

bool transientError(const Error& err) {
  // Comes first so that a cancelled or expired request is not retried even when it also wraps a
  // passing status such as 503.
  if (isKind(err, kCancelled) || isKind(err, kDeadlineExceeded)) return false;
  if (const ServiceError* se = findDetail<ServiceError>(err)) {
    return http::transientStatus(se->httpStatus) || http::transientCode(se->code);
  }
  return http::transientTransport(err);
}

Error StorageError(std::string_view provider, const Error& cause) {
  // The kinds the provider's rules grant are attached to the error itself (one as its
  // own kind, the others as kind-only companions with the same text); everything else is
  // found through the cause.
  std::vector<const ErrorKind*> granted;
  std::vector<const ErrorKind*> denied;
  if (KindRule rule = ruleFor(provider)) {
    for (const ErrorKind* kind : kStoreKinds) {
      std::optional<bool> answer = rule(cause, *kind);
      if (!answer.has_value()) continue;
      if (*answer) {
        granted.push_back(kind);
      } else if (isKind(cause, *kind)) {
        // Noted only when the cause really matches the kind, so the cause is rebuilt only when
        // there is something to strip.
        denied.push_back(kind);
      }
    }
  }
  Error kept = denied.empty() ? cause : withoutKinds(cause, denied);
  Error err(cause.message());
  // For a local ENOENT, granted holds kObjectNotFound and then kBucketNotFound: the first becomes
  // the kind of err, the second hangs below it as a companion cause.
  for (size_t i = 0; i < granted.size(); ++i) {
    if (i == 0) {
      err = err.withKind(*granted[i]);
    } else {
      err = err.withCause(Error(cause.message(), *granted[i]));
    }
  }
  return err.withCause(kept).withDetail(StorageErrorInfo{std::string(provider)});
}

const std::string* storageErrorProvider(const Error& err) {
  // Looks at the outermost detail only, so a StorageError wrapped in another error gives nullptr.
  if (const auto* info = std::any_cast<StorageErrorInfo>(&err.detail())) return &info->provider;
  return nullptr;
}

std::string Object::String() const {
  return joinPath({Bucket, Path});
}

Result<MetadataMap> metadataFromPairs(const std::vector<std::string>& pairs) {
  if (pairs.size() % 2 != 0) return Fail("metadata key/values must be even");
  MetadataMap out;
  // The even count checked above keeps pairs[i + 1] in range; an empty list gives an empty map.
  for (size_t i = 0; i < pairs.size(); i += 2)
    out[pairs[i]] = pairs[i + 1];
  return out;
}

bool sameObject(const Stats& indexed, const Stats& found) {
  if (indexed.SizeBytes != found.SizeBytes) return false;
  if (indexed.File && found.File) return *indexed.File == *found.File;
  if (indexed.CreationTime == found.CreationTime) return true;
  // Say a file was indexed without an identity at change time 100. After a chmod at 200 its change
  // time differs, but a modification time of 90 still matches; a rewrite at 150 does not.
  return !indexed.File && found.File && found.File->Modified <= indexed.CreationTime;
}

Error objectChangedError(const std::string& shown, const Stats& expected, const Stats& found) {
  return Error(sprintf("%s is not the object that was indexed (size %d, created %s; found size "
                       "%d, created %s)",
                       shown, expected.SizeBytes, formatTimestamp(expected.CreationTime),
                       found.SizeBytes, formatTimestamp(found.CreationTime)),
               kObjectChanged);
}

std::optional<Error> refusedDeleteCondition(ObjectStore& store, const Context& ctx,
                                            const std::string& bucket, const std::string& path,
                                            const Stats& expected, const Error& err) {
  const ServiceError* se = findDetail<ServiceError>(err);
  // Any failure other than a 412 is left for the caller to report as it stands.
  if (se == nullptr || se->httpStatus != 412) return std::nullopt;
  auto now = store.Stat(ctx, bucket, path);
  if (!now.ok() && isKind(now.error(), kObjectNotFound)) return now.error();
  std::string shown = joinPath({bucket, path});
  if (now.ok() && !sameObject(expected, *now))
    return objectChangedError(shown, expected, *now).withCause(err);
  // The new object looks like the old one (or cannot be read): the refusal tells.
  return Error(sprintf("%s is not the object that was indexed: %s", shown, err.message()),
               kObjectChanged)
      .withCause(err);
}

Status ObjectStore::DeleteIfUnchanged(const Context& ctx, const std::string& bucket,
                                      const std::string& path, const Stats& expected) {
  // A failing Stat returns its error here, so Delete is reached only after a successful
  // comparison.
  TW_ASSIGN_OR_RETURN(Stats found, Stat(ctx, bucket, path));
  if (!sameObject(expected, found)) {
    return Fail(objectChangedError(joinPath({bucket, path}), expected, found));
  }
  return Delete(ctx, bucket, path);
}

http::ClientOptions storeClientOptions(http::RequestDeadlines deadlines) {
  http::ClientOptions options;
  options.bodyDeadlines = deadlines;
  return options;
}

}  // namespace tarnwick::storage
