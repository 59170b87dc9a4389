// What the user is writing in each thread: the text and the files staged
// for it, kept while they look at other threads.
import { invoke } from "@ui/ipc/bridge";
import type { LinkPreview, StagedAttachment } from "@ui/ipc/records";
import { Cell } from "@ui/lib/cell";
import { report } from "@ui/lib/notices";

export interface Chip {
  key: string;
  name: string;
  state: "staging" | "ready";
  attachment: StagedAttachment | null;
}

export type PreviewState = { url: string; preview: LinkPreview | null } | null;

export interface Draft {
  text: Cell<string>;
  chips: Cell<Chip[]>;
  preview: Cell<PreviewState>;
}

/** The draft key of the composer when no thread is open yet. */
export const NEW_THREAD = "new";

const urlPattern = /\bhttps?:\/\/[^\s<>"']+/i;
let chipSeq = 0;

function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export class DraftsModel {
  private drafts = new Map<string, Draft>();

  of(threadKey: string): Draft {
    let d = this.drafts.get(threadKey);
    if (!d) {
      const fresh: Draft = { text: new Cell(""), chips: new Cell<Chip[]>([]), preview: new Cell<PreviewState>(null) };
      this.drafts.set(threadKey, fresh);
      return fresh;
    }
    return d;
  }

  clear(): void {
    this.drafts.clear();
  }

  /**
   * What was written before a thread was opened goes with that thread; the
   * thread's own draft, if it has one, is not overwritten.
   */
  move(from: string, to: string): void {
    const src = this.drafts.get(from);
    if (!src || from === to) return;
    const dst = this.of(to);
    if (dst.text.get() || dst.chips.get().length) return;
    dst.text.set(src.text.get());
    dst.chips.set(src.chips.get());
    dst.preview.set(src.preview.get());
    this.sent(from);
  }

  /** The ids to send with the message; null while a file is still staging. */
  readyIds(threadKey: string): string[] | null {
    const chips = this.of(threadKey).chips.get();
    if (chips.some((c) => c.state !== "ready")) return null;
    return chips.map((c) => c.attachment?.id ?? "").filter(Boolean);
  }

  /** After a send: the text and files go, the draft of other threads stays. */
  sent(threadKey: string): void {
    const d = this.of(threadKey);
    d.text.set("");
    d.chips.set([]);
    d.preview.set(null);
  }

  removeChip(threadKey: string, key: string): void {
    this.of(threadKey).chips.update((list) => list.filter((c) => c.key !== key));
  }

  async pick(threadKey: string): Promise<void> {
    const key = `chip-${++chipSeq}`;
    try {
      const staged = await invoke("pick_attachment");
      if (!staged) return; // the dialog was cancelled
      this.add(threadKey, { key, name: String(staged.filename ?? "file"), state: "ready", attachment: staged });
    } catch (e) {
      report(`composer:${threadKey}`, e, "attach the file");
    }
  }

  /** Dropped or pasted files arrive as bytes. */
  async stageFiles(threadKey: string, files: ArrayLike<File>): Promise<void> {
    await Promise.all(
      Array.from(files).map(async (file) => {
        const key = `chip-${++chipSeq}`;
        this.add(threadKey, { key, name: file.name || "pasted file", state: "staging", attachment: null });
        try {
          const bytes = new Uint8Array(await file.arrayBuffer());
          const staged = await invoke("stage_attachment_bytes", {
            base64: toBase64(bytes),
            mime: file.type || "application/octet-stream",
            filename: file.name || null,
          });
          this.of(threadKey).chips.update((list) =>
            list.map((c) => (c.key === key ? { ...c, state: "ready", attachment: staged } : c)),
          );
        } catch (e) {
          this.removeChip(threadKey, key);
          report(`composer:${threadKey}`, e, `attach ${file.name || "the file"}`);
        }
      }),
    );
  }

  /** The first link in the draft gets a preview card; a failed fetch shows none. */
  async previewLinks(threadKey: string, text: string): Promise<void> {
    const d = this.of(threadKey);
    const url = urlPattern.exec(text)?.[0] ?? null;
    const current = d.preview.get();
    if (!url) {
      if (current) d.preview.set(null);
      return;
    }
    if (current?.url === url) return;
    d.preview.set({ url, preview: null });
    try {
      const preview = await invoke("fetch_link_preview", { url });
      if (d.preview.get()?.url === url) d.preview.set({ url, preview });
    } catch {
      // A page without a preview is shown as the link alone.
    }
  }

  private add(threadKey: string, chip: Chip): void {
    this.of(threadKey).chips.update((list) => [...list, chip]);
  }
}
