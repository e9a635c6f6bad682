#pragma once
// The SQLSTATE codes the service tells apart, named once. A code is five
// characters; its first two are its class, and a class names every code
// in it (the server adds codes to a class over its versions, so a rule
// about a whole class says so by naming the class).
#include <string_view>

namespace platform::pg::sqlstate {

// Classes.
inline constexpr std::string_view kConnectionException = "08";
inline constexpr std::string_view kIntegrityConstraintViolation = "23";
inline constexpr std::string_view kInvalidAuthorization = "28";
inline constexpr std::string_view kInsufficientResources = "53";
inline constexpr std::string_view kSystemError = "58";
inline constexpr std::string_view kInternalError = "XX";

// Codes.
inline constexpr std::string_view kFeatureNotSupported = "0A000";
inline constexpr std::string_view kNumericValueOutOfRange = "22003";
inline constexpr std::string_view kCharacterNotInRepertoire = "22021";
inline constexpr std::string_view kIntegrityViolation = "23000";
inline constexpr std::string_view kRestrictViolation = "23001";
inline constexpr std::string_view kNotNullViolation = "23502";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kExclusionViolation = "23P01";
inline constexpr std::string_view kReadOnlySqlTransaction = "25006";
inline constexpr std::string_view kInFailedSqlTransaction = "25P02";
inline constexpr std::string_view kInvalidSqlStatementName = "26000";
inline constexpr std::string_view kInvalidCatalogName = "3D000";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kUndefinedTable = "42P01";
// ON CONFLICT names columns that no unique index covers.
inline constexpr std::string_view kInvalidColumnReference = "42P10";
inline constexpr std::string_view kTooManyConnections = "53300";
inline constexpr std::string_view kObjectNotInPrerequisiteState = "55000";
inline constexpr std::string_view kLockNotAvailable = "55P03";
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kAdminShutdown = "57P01";
inline constexpr std::string_view kCrashShutdown = "57P02";
inline constexpr std::string_view kCannotConnectNow = "57P03";

// Whether `state` is the code `codeOrClass`, or one of the class it names.
constexpr bool matches(std::string_view state, std::string_view codeOrClass) {
    if (state.size() != 5) return false;
    return codeOrClass.size() == 2 ? state.substr(0, 2) == codeOrClass : state == codeOrClass;
}

}  // namespace platform::pg::sqlstate
