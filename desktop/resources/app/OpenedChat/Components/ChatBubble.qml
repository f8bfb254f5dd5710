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
    // most one change per frame; what comes in meanwhile waits for the next frame. Then only
    // what was added since is asked of the message, so no copy of the whole text is made.
    property int shownLength: 0
    property int shownRevision: -1
    property bool contentsPending: false
    // The text is shown in parts of about this many characters, each a TextEdit of its own, one
    // below the other: a part is laid out and drawn as a whole whenever it changes, so the part
    // that grows stays short, and the parts the list does not show are left out of its frames
    // (a whole answer's glyphs in each frame keep the window waiting for the render thread).
    // A part is cut where one of its lines starts, so the cut is invisible at this width.
    readonly property int longestPart: 2000
    // Where each part starts in the message's text. A part that ends a paragraph leaves its line
    // break to the gap between the parts.
    property var partStarts: [0]
    // The parts, made here rather than by a Repeater: a Repeater in a bubble that the list is
    // still making makes its items later, and the text must go into the new part at once.
    property var parts: []
    // Above this length the text is taken to be wider than any bubble, so its natural width,
    // which Qt works out by laying the whole text out again, is measured on shorter texts only.
    readonly property int measuredLength: 2000
    // The part of the list's view that the text lies under, in the text's own coordinates.
    readonly property real viewTop: listView.contentY - y - bubble.y - textContainer.y - messageText.y
    readonly property real viewBottom: viewTop + listView.height

    function showContents() {
        const message = listView.model.at(index)
        contentsPending = false
        if (!message)
            return
        if (message.revision() !== shownRevision) {
            shownRevision = message.revision()
            clearText()
        }
        const added = message.contentsFrom(shownLength)
        if (added.length === 0)
            return
        // First, so that the text goes in at the bubble's width for it.
        shownLength += added.length
        if (shownLength <= measuredLength)
            textWidth.text = message.contentsFrom(0)
        else if (textWidth.text.length > 0)
            textWidth.text = ""
        appendText(added)
        // A Column places its children at the next polish, and until then the bubble would have
        // the height of its old text: a list laid out meanwhile can take a new bubble for short,
        // make it, find it tall, let it go and make it again.
        messageText.forceLayout()
    }

    function clearText() {
        shownLength = 0
        textWidth.text = ""
        messageText.deselect()
        for (const part of parts) {
            part.parent = null
            part.destroy()
        }
        parts = [partComponent.createObject(messageText)]
        partStarts = [0]
    }

    function lastPart() {
        return parts[parts.length - 1]
    }

    // Adds the text at the end, a part's worth at a time, cutting as it goes.
    function appendText(text) {
        for (let from = 0; from < text.length; from += longestPart) {
            const last = lastPart()
            last.insert(last.length, text.slice(from, from + longestPart))
            cutLastPart()
        }
    }

    // What follows the start of the last line of a long last part goes to a new part.
    function cutLastPart() {
        const last = lastPart()
        if (last.length <= longestPart)
            return
        const end = last.positionToRectangle(last.length)
        const lineStart = last.positionAt(0, end.y + end.height / 2)
        if (lineStart <= 0)
            return
        const rest = last.getText(lineStart, last.length)
        const breakLength = last.getText(lineStart - 1, lineStart) === "\n" ? 1 : 0
        last.remove(lineStart - breakLength, last.length)
        partStarts.push(partStarts[partStarts.length - 1] + lineStart)
        const part = partComponent.createObject(messageText)
        parts.push(part)
        part.insert(0, rest)
    }

    // Lays the text out again for a new width: the cuts were made where lines started before.
    function showContentsAgain() {
        shownRevision = -1
        showContents()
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
            height: messageText.height + 24
            color: "transparent"

            // The message's text, in parts; it selects and copies as one text. Positions are
            // those of the message's text.
            Column {
                id: messageText
                objectName: "messageText"

                readonly property int length: messageItem.shownLength
                property int selectionStart: 0
                property int selectionEnd: 0

                // The part at a point of the text, the last one below the text.
                function partAt(y) {
                    let i = 0
                    while (i < messageItem.parts.length - 1
                           && y >= messageItem.parts[i].y + messageItem.parts[i].height)
                        ++i
                    return i
                }

                function positionAt(x, y) {
                    const i = partAt(y)
                    const part = messageItem.parts[i]
                    return messageItem.partStarts[i] + part.positionAt(x, y - part.y)
                }

                function select(from, to) {
                    selectionStart = Math.max(0, Math.min(from, to))
                    selectionEnd = Math.min(length, Math.max(from, to))
                    for (let i = 0; i < messageItem.parts.length; ++i) {
                        const part = messageItem.parts[i]
                        const start = messageItem.partStarts[i]
                        const partFrom = Math.max(selectionStart - start, 0)
                        const partTo = Math.min(selectionEnd - start, part.length)
                        if (partFrom < partTo)
                            part.select(partFrom, partTo)
                        else if (part.selectionStart !== part.selectionEnd)
                            part.deselect()
                    }
                }

                function deselect() {
                    select(0, 0)
                }

                function selectAll() {
                    select(0, length)
                }

                function selectWordAt(x, y) {
                    const i = partAt(y)
                    const part = messageItem.parts[i]
                    part.cursorPosition = part.positionAt(x, y - part.y)
                    part.selectWord()
                    const start = messageItem.partStarts[i]
                    select(start + part.selectionStart, start + part.selectionEnd)
                }

                // The shown text between two positions, with the line breaks between parts.
                function getText(from, to) {
                    let text = ""
                    for (let i = 0; i < messageItem.parts.length; ++i) {
                        const start = messageItem.partStarts[i]
                        const next = i + 1 < messageItem.parts.length ? messageItem.partStarts[i + 1]
                                                                : length
                        if (next <= from || start >= to)
                            continue
                        const part = messageItem.parts[i]
                        text += part.getText(Math.max(from - start, 0), Math.min(to - start, part.length))
                        if (next > start + part.length && to > start + part.length)
                            text += "\n"
                    }
                    return text
                }

                function shownText() {
                    return getText(0, length)
                }

                function lineCount() {
                    let lines = 0
                    for (let i = 0; i < messageItem.parts.length; ++i)
                        lines += messageItem.parts[i].lineCount
                    return lines
                }

                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12

                onWidthChanged: {
                    if (messageItem.parts.length > 1)
                        cutsAgain.restart()
                }
                onActiveFocusChanged: {
                    if (!activeFocus)
                        deselect()
                }

                Keys.onPressed: event => {
                    if (event.matches(StandardKey.SelectAll)) {
                        selectAll()
                        event.accepted = true
                    } else if (event.matches(StandardKey.Copy)) {
                        if (selectionStart !== selectionEnd) {
                            clipboardText.text = getText(selectionStart, selectionEnd)
                            clipboardText.selectAll()
                            clipboardText.copy()
                            clipboardText.text = ""
                        }
                        event.accepted = true
                    }
                }

                Component {
                    id: partComponent

                    TextEdit {
                        objectName: "messagePart"

                        width: messageText.width
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        color: CustomColors.plainWhite
                        // Out of the list's view, the part is left out of the frame.
                        opacity: y < messageItem.viewBottom && y + height > messageItem.viewTop
                                 ? 0.75 : 0
                        font.pixelSize: 12
                        font.family: Poppins.medium
                        horizontalAlignment: messageItem.sender ? TextEdit.AlignLeft
                                                                : TextEdit.AlignRight
                        readOnly: true
                        activeFocusOnPress: false
                    }
                }
            }

            // Selects as a TextEdit does, across the parts.
            MouseArea {
                property int anchorPosition: 0

                anchors.fill: messageText
                cursorShape: Qt.IBeamCursor
                preventStealing: true

                onPressed: mouse => {
                    messageText.forceActiveFocus()
                    const position = messageText.positionAt(mouse.x, mouse.y)
                    if (!(mouse.modifiers & Qt.ShiftModifier))
                        anchorPosition = position
                    messageText.select(anchorPosition, position)
                }
                onPositionChanged: mouse => {
                    if (pressed)
                        messageText.select(anchorPosition, messageText.positionAt(mouse.x, mouse.y))
                }
                onDoubleClicked: mouse => messageText.selectWordAt(mouse.x, mouse.y)
            }

            TextEdit {
                id: clipboardText

                visible: false
                textFormat: TextEdit.PlainText
            }

            // The text with each paragraph on one line, for the bubble's width.
            TextEdit {
                id: textWidth

                readonly property bool measured:
                    messageItem.shownLength <= messageItem.measuredLength
                readonly property real naturalWidth:
                    measured ? implicitWidth : Number.POSITIVE_INFINITY

                visible: false
                textFormat: TextEdit.PlainText
                font.pixelSize: 12
                font.family: Poppins.medium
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
