// The main window.
import { render } from "preact";
import { MainApp } from "./main/MainApp";
import { AppModel } from "./model/app";
import { watchSpeechModel } from "./settings/speech";
// The main window's pages register themselves; a new area adds its import here.
import "./main/ChatView";
import "./settings/SettingsView";
import "./main/HelpView";
import "./wearable/WearableView";
import "./billing/BillingView";
import "./integrations/IntegrationsView";
import "./vault/VaultView";
import "./catchup/CatchupView";
import "./reminders/RemindersView";
import "./automations/JobsView";
// Card kinds register their components the same way.
import "./cards/ProposalCard";
import "./cards/DraftCard";
import "./catchup/ReplyTargetCard";
import "./vault/VaultRequestCard";
import "./handoff/HandoffCard";
import "./cards/ExternalReply";

watchSpeechModel();
render(<MainApp app={new AppModel()} />, document.getElementById("app")!);
