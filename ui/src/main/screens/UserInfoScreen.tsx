import { batch } from "@preact/signals";
import { useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import { STEPS } from "../../shared/constants";
import * as shell from "../../shared/shell";
import { USER_INFO_LIMIT } from "../onboarding";
import { setup } from "../setupState";

const characters = (text: string) => Array.from(text);

export function UserInfoScreen() {
    const [name, setName] = useState(setup.state.value.username);
    const [about, setAbout] = useState(setup.state.value.userInfo);
    const canContinue = name.trim().length > 0 && about.trim().length > 0;

    const onAboutInput = (e: Event) => {
        const area = e.currentTarget as HTMLTextAreaElement;
        const chars = characters(area.value);
        const text = chars.length > USER_INFO_LIMIT ? chars.slice(0, USER_INFO_LIMIT).join("") : area.value;
        if (text !== area.value) area.value = text;
        setAbout(text);
        // The library folder always goes into the home folder; remember it while the user types.
        shell
            .homeDir()
            .then((home) => setup.setDirectoryPath(home))
            .catch(() => {});
    };

    const onContinue = () => {
        if (!name.trim() || !about.trim()) {
            shell
                .dialogMessage("Please fill in both fields.", { kind: "warning" })
                .catch((error) => console.error("Error showing message:", errorText(error)));
            return;
        }
        batch(() => {
            setup.setUserInfo(name.trim(), about.trim());
            setup.setCurrentStep(STEPS.CATEGORIES);
        });
    };

    return (
        <div class="onboarding">
            <h1>Welcome</h1>
            <p>Please tell us a bit about yourself.</p>
            <p class="subtitle-small">This will help us categorize your documents.</p>
            <div class="userinfo-form">
                <label>
                    Name:
                    <input
                        type="text"
                        id="username"
                        placeholder="Your Name"
                        value={name}
                        onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
                    />
                </label>
                <label>
                    About You (In 1 or 2 sentences):
                    <textarea
                        id="user-info"
                        rows={3}
                        placeholder="eg: I'm a computer science student and do graphics design for freelance"
                        value={about}
                        onInput={onAboutInput}
                    />
                </label>
                <div class="char-counter">
                    {characters(about).length}/{USER_INFO_LIMIT}
                </div>
            </div>
            <button id="continue" disabled={!canContinue} onClick={onContinue}>
                Continue
            </button>
        </div>
    );
}
