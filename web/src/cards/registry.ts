// Messages with a card kind (drafts, proposals, reminders…) are drawn by the
// area that owns the kind: it registers a component here from its own file.
// Kinds without one are shown as a plain card with their text.
import type { ComponentType } from "preact";
import type { MessageItem } from "@ui/model/conversation";

export interface CardProps {
  message: MessageItem;
}

const cards = new Map<string, ComponentType<CardProps>>();

export function registerCard(kind: string, component: ComponentType<CardProps>): void {
  cards.set(kind, component);
}

export function cardFor(kind: string): ComponentType<CardProps> | undefined {
  return cards.get(kind);
}
