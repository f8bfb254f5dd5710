import QtQuick
import Colors 1.0
import Common 1.0
import Fonts 1.0

Item {
    id: messageItem

    required property int index
    required property int userID
    required property string time
    required property var sources
    required property bool loading

    readonly property ListView listView: ListView.view
    readonly property bool sender: userID !== Chat.mainUser.ID
    // The time closes each run of the local user's messages, and the last message.
    property bool shouldShowTime: {
        if (index === listView.count - 1)
            return true
        const next = listView.model.at(index + 1)
        return !next || next.userID !== Chat.mainUser.ID
    }
    property int msgIndex: index
    readonly property bool hasSources: sources !== undefined && sources.length > 0
    // The references side by side on one line, with the row's padding.
    readonly property real referencesWidth: {
        let width = refFlow.leftPadding + refFlow.rightPadding
        for (let i = 0; i < refRepeater.count; ++i) {
            const button = refRepeater.itemAt(i)
            if (button)
                width += button.width + (i > 0 ? refFlow.spacing : 0)
        }
        return width
    }

    // The text is not bound to the message: setting all of it lays the whole answer out again
    // for every streamed piece. Each piece goes in at the end instead, and the bubble takes at
    // most one change per frame; what comes in meanwhile waits for the next frame. The text is
    // read from the message then, not with every piece: a copy held here at every piece would
    // make the message copy its whole text to add the next one.
    property string shownContents
    property bool contentsPending: false
    // A paragraph is laid out and drawn as a whole whenever it changes, so a long one is cut
    // where one of its lines starts: the cut is invisible at this width, and the paragraph
    // that grows stays short. The cuts are the positions of the separators put in the text.
    readonly property int longestParagraph: 2000
    property var cuts: []
    property int lastParagraphStart: 0
    // Above this length the text is taken to be wider than any bubble, so its natural width,
    // which Qt works out by laying the whole text out again, is measured on shorter texts only.
    readonly property int measuredLength: 2000

    function showContents() {
        const now = listView.model.at(index).contents
        const shown = shownContents
        // First, so that the text goes in at the bubble's width for it.
        shownContents = now
        contentsPending = false
        if (now.length > shown.length && now.startsWith(shown)) {
            appendText(now.slice(shown.length))
        } else if (now !== shown) {
            messageText.text = ""
            cuts = []
            lastParagraphStart = 0
            appendText(now)
        }
    }

    // Adds the text at the end, a long paragraph's worth at a time, cutting as it goes.
    function appendText(text) {
        for (let from = 0; from < text.length; from += longestParagraph) {
            messageText.insert(messageText.length, text.slice(from, from + longestParagraph))
            cutLastParagraph()
        }
    }

    function cutLastParagraph() {
        if (messageText.length - lastParagraphStart <= longestParagraph)
            return
        const end = messageText.positionToRectangle(messageText.length)
        const lineStart = messageText.positionAt(0, end.y + end.height / 2)
        if (lineStart <= lastParagraphStart)
            return
        if (messageText.getText(lineStart - 1, lineStart) === "\n") {
            lastParagraphStart = lineStart
            return
        }
        messageText.insert(lineStart, "\u2029")
        cuts.push(lineStart)
        lastParagraphStart = lineStart + 1
    }

    // The message's own text between two positions of the shown one: the cuts left out.
    function messageTextBetween(start, end) {
        let text = ""
        let from = start
        for (const cut of cuts) {
            if (cut < from)
                continue
            if (cut >= end)
                break
            text += messageText.getText(from, cut)
            from = cut + 1
        }
        return text + messageText.getText(from, end)
    }

    // Lays the text out again for a new width: the cuts were made where lines started before.
    function showContentsAgain() {
        messageText.text = ""
        cuts = []
        lastParagraphStart = 0
        appendText(shownContents)
    }

    function takeContents() {
        if (contentsFrame.running) {
            contentsPending = true
        } else {
            showContents()
            contentsFrame.running = true
        }
    }

    Connections {
        target: messageItem.listView.model

        // 259: the role "contents".
        function onDataChanged(topLeft, bottomRight, roles) {
            if (topLeft.row <= messageItem.index && messageItem.index <= bottomRight.row
                    && (roles.length === 0 || roles.indexOf(259) >= 0))
                messageItem.takeContents()
        }
    }

    Component.onCompleted: showContents()

    FrameAnimation {
        id: contentsFrame

        onTriggered: {
            if (messageItem.contentsPending)
                messageItem.showContents()
            else
                running = false
        }
    }

    Timer {
        id: cutsAgain

        interval: 200
        onTriggered: messageItem.showContentsAgain()
    }

    width: bubble.width
    height: shouldShowTime ? bubble.height + 25 : bubble.height
    x: sender ? 0 : listView.width - width

    Rectangle {
        id: bubble
        objectName: "bubble"

        // A short answer is still as wide as its references on one line, up to the limit.
        width: Math.min(Math.max(textWidth.naturalWidth + 24,
                                 loadIndicator.visible ? loadIndicator.width + 24 : 0,
                                 messageItem.hasSources ? messageItem.referencesWidth : 0),
                        messageItem.listView.width * 0.8)
        height: textContainer.height + (refContainer.visible ? refContainer.height : 0)
        radius: 12
        color: messageItem.sender ? CustomColors.darkBubbleLeft : CustomColors.lightBubbleRight

        Rectangle {
            id: textContainer

            width: parent.width
            height: messageText.implicitHeight + 24
            color: "transparent"

            TextEdit {
                id: messageText
                objectName: "messageText"

                anchors.fill: parent
                anchors.margins: 12
                wrapMode: TextEdit.Wrap
                color: CustomColors.plainWhite
                opacity: 0.75
                font.pixelSize: 12
                font.family: Poppins.medium
                verticalAlignment: TextEdit.AlignVCenter
                horizontalAlignment: messageItem.sender ? TextEdit.AlignLeft : TextEdit.AlignRight
                readOnly: true
                selectByMouse: true

                onWidthChanged: {
                    if (messageItem.cuts.length > 0)
                        cutsAgain.restart()
                }

                // A copy takes the message's text, without the separators of the cuts.
                Keys.onPressed: event => {
                    if (!event.matches(StandardKey.Copy) || messageItem.cuts.length === 0
                            || selectionStart === selectionEnd)
                        return
                    clipboardText.text = messageItem.messageTextBetween(selectionStart,
                                                                        selectionEnd)
                    clipboardText.selectAll()
                    clipboardText.copy()
                    clipboardText.text = ""
                    event.accepted = true
                }
            }

            TextEdit {
                id: clipboardText

                visible: false
                textFormat: messageText.textFormat
            }

            // The text with each paragraph on one line, for the bubble's width.
            TextEdit {
                id: textWidth

                readonly property bool measured:
                    messageItem.shownContents.length <= messageItem.measuredLength
                readonly property real naturalWidth:
                    measured ? implicitWidth : Number.POSITIVE_INFINITY

                visible: false
                text: measured ? messageItem.shownContents : ""
                textFormat: messageText.textFormat
                font: messageText.font
            }
        }

        LoadIndicator {
            id: loadIndicator
            objectName: "loadIndicator"

            anchors.top: textContainer.bottom
            anchors.topMargin: 6
            anchors.horizontalCenter: parent.horizontalCenter
            visible: messageItem.loading
        }

        // Also shown while the answer loads, so the indicator sits inside the bubble.
        Item {
            id: refContainer

            anchors.top: textContainer.bottom
            width: parent.width
            // One line of references takes 25; each further line adds its own height.
            height: Math.max(25, refFlow.implicitHeight + refFlow.topPadding)
            visible: messageItem.hasSources || messageItem.loading

            Flow {
                id: refFlow

                anchors.left: parent.left
                anchors.right: parent.right
                leftPadding: 12
                rightPadding: 12
                topPadding: 4
                spacing: 8

                Repeater {
                    id: refRepeater
                    objectName: "refRepeater"
                    model: messageItem.sources

                    // Exactly as large as its label, so the click lands where the text is.
                    Rectangle {
                        id: refButton
                        objectName: "refButton"

                        required property int index
                        required property var modelData

                        width: refLabel.implicitWidth
                        height: refLabel.implicitHeight
                        color: "transparent"

                        Text {
                            id: refLabel
                            objectName: "refLabel"
                            anchors.fill: parent
                            text: "[" + refButton.modelData.id + "]"
                            color: CustomColors.plainWhite
                            verticalAlignment: Text.AlignVCenter
                        }

                        MouseArea {
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: containsMouse ? Qt.PointingHandCursor : Qt.ArrowCursor
                            onClicked: {
                                console.log("Clicked source with id:", messageItem.msgIndex)
                                Chat.openedChatUser.messages.refClicked(messageItem.msgIndex,
                                                                        refButton.index)
                            }
                        }
                    }
                }
            }
        }
    }

    Text {
        id: timeText
        objectName: "timeText"

        anchors.top: bubble.bottom
        anchors.topMargin: 10
        anchors.right: messageItem.sender ? undefined : bubble.right
        width: bubble.width
        height: 20
        text: messageItem.time
        color: CustomColors.plainWhite
        opacity: 0.3
        font.pixelSize: 10
        font.family: Poppins.medium
        horizontalAlignment: messageItem.sender ? Text.AlignLeft : Text.AlignRight
        visible: messageItem.shouldShowTime
    }
}
