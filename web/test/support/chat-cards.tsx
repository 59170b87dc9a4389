// The chat page opened on one thread whose messages a test supplies: how the
// card tests put a card in front of the user.
import { render } from "preact";
import { doc, mount, settle } from "./dom";
import { FakeBridge } from "./fake-bridge";
import { AppModel } from "@ui/model/app";
import { ConversationModel } from "@ui/model/conversation";
import { MainApp } from "@ui/main/MainApp";
import { navigate } from "@ui/views/registry";

export const user = { sub: "sub-1", email: "ann@example.com", firstName: "Ann" };
export const thread = { id: "t1", title: "Plans", createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z",
  recipientName: null, recipientHandle: null, channel: null, status: null };

export const card = (id: string, kind: string, payload: unknown, status = "sent") => ({
  id, sessionId: "t1", role: "assistant", body: "", status, createdAt: "2026-01-01T00:00:00Z", attachmentIds: [],
  kind, payloadJson: JSON.stringify(payload), source: null, cronJobName: null, resolvesMessageId: null,
});

// Signs in on `bridge`, opens the chat page and the one thread.
export async function showThread(bridge: FakeBridge, messages: () => unknown[]) {
  bridge
    .on("is_signed_in", () => ({ signedIn: true, user }))
    .on("list_sessions", () => [thread])
    .on("instance_current", () => ({ customerId: "c", status: "running", connectionHost: "h.example" }))
    .on("list_messages", () => messages());
  const app = new AppModel(new ConversationModel((fn) => fn()));
  render(<MainApp app={app} />, mount());
  navigate("chat");
  await settle();
  (Array.from(doc.querySelectorAll(".thread-open")) as unknown as HTMLElement[])[0]!.click();
  await settle();
}

export const q = (sel: string) => doc.querySelector(sel) as unknown as HTMLElement;
export const text = (sel: string) => q(sel)?.textContent ?? null;
