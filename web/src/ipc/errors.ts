// Rejections arrive as developer text ("http 500: {...}", "error trying to
// connect: ...", {code: "tooLarge"}). The user sees what went wrong in words,
// and what they can do; the raw text stays available as a detail.

export interface UserError {
  /** One sentence for the user. */
  text: string;
  /** The raw rejection, for a "details" disclosure and the log. */
  detail: string;
}

function raw(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

const attachmentCodes: Record<string, string> = {
  notSignedIn: "Sign in to attach files.",
  tooLarge: "That file is too large to attach.",
  unsupportedType: "That kind of file cannot be attached.",
  uploadFailed: "The file could not be uploaded. Try again.",
  downloadFailed: "The file could not be downloaded. Try again.",
  finalizeFailed: "The file could not be finished uploading. Try again.",
  decode: "The service answered in a way Kelu did not understand.",
};

/** `action` names what was being done: "send your message", "load your threads". */
export function describeError(error: unknown, action: string): UserError {
  const detail = raw(error);
  const text = wording(error, detail, action);
  return { text, detail };
}

// The billing commands' own refusals, by their kind.
const billingKinds: Record<string, string> = {
  joinExistingTeam: "A team for your e-mail domain already exists. Ask to join it instead of buying a plan of your own.",
  notOrgAdmin: "Only your team's administrator can change auto-refill.",
  noPaymentMethod: "Add a payment method in the billing portal, then switch auto-refill on.",
};

// The codes the card and catch-up commands refuse with before or instead of
// asking the service.
const refusalCodes = new Map<string, string>(Object.entries({
  "decode: message_not_found": "That card no longer exists. It may have been handled elsewhere.",
  "decode: missing_payload": "That card has nothing to act on.",
  "decode: local_draft_not_syncable": "This draft was made on this device; it can be sent or dismissed, not rewritten or edited.",
  "decode: empty_rewrite": "The rewrite came back empty; your draft is unchanged.",
  "decode: empty_draft": "Write a reply before saving.",
  "decode: index_out_of_range": "That choice is no longer on the list.",
  "decode: missing_sender_email": "Enter the sender's e-mail address.",
  "decode: missing_suppression_id": "That muted sender could not be found.",
  "missing candidate index": "Choose a message first.",
  "override key is empty": "That setting has no name.",
}));

function wording(error: unknown, detail: string, action: string): string {
  if (error && typeof error === "object") {
    // A billing refusal {kind, statusCode, message}: its kind says what
    // happened, and a status code reads like the HTTP texts below.
    const billing = error as { kind?: unknown; statusCode?: unknown; message?: unknown };
    if (typeof billing.kind === "string" && "statusCode" in billing) {
      if (billing.kind in billingKinds) return billingKinds[billing.kind]!;
      if (typeof billing.statusCode === "number") return wording(null, `http ${billing.statusCode}`, action);
      if (typeof billing.message === "string") return wording(null, billing.message, action);
    }
    const code = (error as { code?: unknown }).code;
    if (typeof code === "string" && code in attachmentCodes) return attachmentCodes[code]!;
    const kind = (error as { kind?: unknown }).kind;
    if (kind === "notAvailable") return `This part of Kelu is not available yet.`;
  }
  const refusal = refusalCodes.get(detail);
  if (refusal) return refusal;
  const t = detail.toLowerCase();
  if (/is not available yet$/.test(t)) return "This part of Kelu is not available yet.";
  if (t === "not signed in" || t.includes("notsignedin")) return `Sign in to ${action}.`;
  if (t === "assistant not provisioned") return "Your assistant is not set up yet. Set it up, then try again.";
  if (t === "subscription required") return "Your plan does not include this. Check your subscription in Settings.";
  if (t === "backend not configured") return "This build of Kelu is not connected to a service.";
  if (t.includes("certificate") || t.includes("ssl") || t.includes("tls")) {
    return `Could not ${action}: the service's certificate is not trusted.`;
  }
  if (t.includes("error trying to connect") || t.includes("could not resolve") || t.includes("transport")) {
    return `Could not ${action}: Kelu cannot reach the service. Check your connection and try again.`;
  }
  if (t.includes("timed out")) return `Could not ${action}: the service took too long to answer. Try again.`;
  const http = /^http (\d{3})/.exec(t);
  if (http) {
    const status = Number(http[1]);
    if (status === 401 || status === 403) return `Could not ${action}: your session has expired. Sign in again.`;
    if (status === 404) return `Could not ${action}: it no longer exists.`;
    if (status === 429) return `Could not ${action}: too many requests just now. Wait a moment and try again.`;
    if (status >= 500) return `Could not ${action}: the service had a problem. Try again in a moment.`;
    return `Could not ${action}: the service refused the request.`;
  }
  if (t.startsWith("decode:")) return `Could not ${action}: the service answered in a way Kelu did not understand.`;
  if (t.startsWith("command ") && t.endsWith(" not found")) return "This part of Kelu is not available in this build.";
  return `Could not ${action}. Try again.`;
}
