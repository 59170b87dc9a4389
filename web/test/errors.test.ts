// What the user reads when something fails.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describeError } from "@ui/ipc/errors";
import { isNotAvailable } from "@ui/ipc/bridge";

test("rejections read as sentences a user understands, the raw text kept as detail", () => {
  const table: [unknown, RegExp][] = [
    ["http 500: {\"error\":\"internal\"}", /^Could not send your message: the service had a problem/],
    ["http 401: {}", /session has expired/],
    ["error trying to connect: tcp connect error", /cannot reach the service/],
    ["error trying to connect: invalid peer certificate: UnknownIssuer", /certificate is not trusted/],
    ["operation timed out", /took too long/],
    ["not signed in", /^Sign in to send your message\.$/],
    ["assistant not provisioned", /assistant is not set up/],
    ["Contacts is not available yet", /not available yet/],
    [{ code: "tooLarge", httpStatus: null, message: "too large" }, /too large to attach/],
    [{ kind: "notAvailable", statusCode: null, message: "Billing is not available yet" }, /not available yet/],
    ["decode: expected value at line 1", /did not understand/],
    ["something odd", /^Could not send your message\. Try again\.$/],
    [{ kind: "joinExistingTeam", statusCode: 409, message: "billing error: joinExistingTeam" }, /team for your e-mail domain/],
    [{ kind: "noPaymentMethod", statusCode: 409, message: "billing error: noPaymentMethod" }, /payment method/],
    [{ kind: "badResponse", statusCode: 503, message: "<html>busy</html>" }, /service had a problem/],
    [{ kind: "badResponse", statusCode: null, message: "decode: missing field `url` at line 1 column 2" }, /did not understand/],
    [{ kind: "notSignedIn", statusCode: null, message: "not signed in" }, /^Sign in to send your message\.$/],
  ];
  for (const [error, expected] of table) {
    const { text, detail } = describeError(error, "send your message");
    assert.match(text, expected, String(detail));
    assert.doesNotMatch(text, /http \d|\{|"/, text);
  }
});

test("commands of areas not built yet are recognised in either shape", () => {
  assert.equal(isNotAvailable("Reminders is not available yet"), true);
  assert.equal(isNotAvailable({ kind: "notAvailable", statusCode: null, message: "x" }), true);
  assert.equal(isNotAvailable("http 500"), false);
});
