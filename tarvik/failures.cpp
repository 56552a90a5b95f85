/*
 * Builds the error values of the transport, each from a German text and, where one is given, an
 * error kind. The functions hold no state and only format their arguments, so the decision that
 * something failed stays with the caller. None of them adds the URL: the exchange wraps an error
 * in urlError where it is to be named.
 */
#include "tarvik/failures.h"

#include <string>

#include "base/text.h"

namespace tarvik::failures {

using base::Error;
using base::ErrorKind;

namespace {

// Coarser durations convert on the way in, so a limit of 30 seconds reads "30000 ms".
std::string ms(std::chrono::milliseconds limit) {
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

Error exchangeTimeout(std::chrono::milliseconds limit) {
  return Error(ErrorKind::Timeout, "Zeitlimit von " + ms(limit) + " überschritten");
}

Error handshakeTimeout(std::chrono::milliseconds limit) {
  return Error(ErrorKind::Timeout, "TLS-Handshake: Zeitlimit von " + ms(limit) + " überschritten");
}

Error shutDown() {
  return Error(ErrorKind::ShutDown, "Transport beendet");
}

Error answerTooLarge(uint64_t limit) {
  return Error(ErrorKind::TooLarge,
               "Antwort größer als dmsmaxbytes (" + std::to_string(limit) + " Bytes)");
}

// Refused, as in noRoom, and not TooLarge: the bound is the shared budget's capacity, not the
// limit for one answer.
Error largerThanBudget(uint64_t capacity) {
  return Error(ErrorKind::Refused,
               "Antwort größer als dmsmaxinflight (" + std::to_string(capacity) + " Bytes)");
}

Error noRoom(uint64_t capacity) {
  return Error(ErrorKind::Refused,
               "kein Platz in dmsmaxinflight (" + std::to_string(capacity) + " Bytes)");
}

Error sendFailed(const boost::system::error_code& ec) {
  return Error("Senden fehlgeschlagen: " + ec.message());
}

// Carries the system's message without a prefix. A cancelled exchange passes through here too,
// with operation_aborted, before afterHop hands the error to explain.
Error readFailed(const boost::system::error_code& ec) {
  return Error(ec.message());
}

Error closedWithoutAnswer() {
  return Error("Verbindung ohne Antwort geschlossen");
}

Error endedInHeader() {
  return Error(ErrorKind::Malformed,
               "Verbindung beendet, bevor der Kopf der Antwort vollständig war");
}

// 300 bytes received of 1000 announced read "nach 300 von 1000 Bytes".
Error endedInBody(size_t received, uint64_t announced) {
  return Error(ErrorKind::Malformed, "Verbindung beendet nach " + std::to_string(received) +
                                         " von " + std::to_string(announced) +
                                         " Bytes des Inhalts");
}

// A chunked body announces no total, so only the received count can be told.
Error endedInChunks(size_t received) {
  return Error(ErrorKind::Malformed, "Verbindung beendet mitten im Inhalt (chunked, " +
                                         std::to_string(received) + " Bytes erhalten)");
}

Error malformedAnswer(const boost::system::error_code& ec) {
  return Error(ErrorKind::Malformed, "fehlerhafte Antwort: " + ec.message());
}

// The text is copied, so why need only live for the call.
Error malformedBody(std::string_view why) {
  return Error(ErrorKind::Malformed, std::string(why));
}

Error unknownContentCoding(std::string_view coding) {
  return Error(ErrorKind::Malformed, "unbekannte Inhaltskodierung " + base::quote(coding));
}

// The limit itself is still allowed: with 10, afterHop follows ten redirects and fails on the
// eleventh with "mehr als 10".
Error tooManyRedirects(int most) {
  return Error("zu viele Weiterleitungen (mehr als " + std::to_string(most) + ")");
}

// runExchange returns this before it builds its Exchange, and so adds the URL itself.
Error offTheLoops() {
  return Error("interner Fehler: DMS-Transport außerhalb seiner Event-Loops aufgerufen");
}

}  // namespace tarvik::failures
