// The records the native side answers with, as the UI reads them.

export interface ChatSession {
  id: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  recipientName: string | null;
  recipientHandle: string | null;
  channel: string | null;
  status: string | null;
}

export interface ChatMessage {
  id: string;
  sessionId: string;
  role: string;
  body: string;
  status: string;
  createdAt: string;
  attachmentIds: string[];
  kind: string | null;
  payloadJson: string | null;
  source: string | null;
  cronJobName: string | null;
  resolvesMessageId: string | null;
}

export interface InstanceReply {
  customerId: string;
  status: string;
  connectionHost: string | null;
  instanceId: string | null;
  lastError: string | null;
  waitlistPosition: number | null;
  waitlistTotal: number | null;
  waitlistJoinedAt: string | null;
  admitExpiresAt: string | null;
}

export interface User {
  sub: string;
  email: string;
  firstName?: string | null;
}

export interface StagedAttachment {
  id: string;
  mimeType: string;
  sizeBytes: number;
  filename: string | null;
  localPath: string | null;
}

export interface LinkPreview {
  title: string | null;
  description: string | null;
  imageUrl: string | null;
}

export type ChatStreamChunk =
  | { kind: "delta"; messageId: string; text: string }
  | { kind: "waking"; messageId: string }
  | { kind: "toolUse"; messageId: string; payload: unknown }
  | { kind: "toolResult"; messageId: string; payload: unknown }
  | { kind: "error"; messageId: string; message: string }
  | { kind: "done"; messageId: string; finalBody: string; inputTokens: number; outputTokens: number };

export interface Permissions {
  microphone: string;
  notifications: string;
  inputMonitoring: string;
}

/** One contact a name resolved to, as the contact book describes it. */
export interface ResolvedContact {
  id: string;
  displayName: string;
  imessageAddress: string | null;
  slackUserId: string | null;
  slackTeamId: string | null;
  gmailAddress: string | null;
  category: string | null;
  role: string | null;
  confidence: number;
  hint: string;
}

/** A name that fits more than one contact: the user picks who was meant. */
export interface ContactsDisambiguation {
  query: string;
  channel: string;
  contextHint: string | null;
  candidates: ResolvedContact[];
}

/** What a card's own approve command answers. */
export interface CardOutcome {
  status: string;
  errorMessage: string | null;
}

export interface IntegrationWriteReply extends CardOutcome {
  responseStatus: number;
  responseBody: string | null;
}
